function FindProxyForURL(url, host) {
return shExpMatch(url, 'http://*.fjell.no/*') ? 'DIRECT' : 'PROXY p:1';
}
