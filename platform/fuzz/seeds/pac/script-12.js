function FindProxyForURL(url, host) {
return shExpMatch(host, '?ut.*') ? 'DIRECT' : 'PROXY p:1';
}
