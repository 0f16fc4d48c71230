function FindProxyForURL(url, host) {
return 'PROXY ' + (url == 'http://a.no/p?q=1' ? 'kept' : 'changed') + ':1';
}
