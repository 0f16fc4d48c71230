function FindProxyForURL(url, host) {
return 'PROXY ' + dnsResolve(host) + ':1';
}
