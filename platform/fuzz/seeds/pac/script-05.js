function FindProxyForURL(url, host) {
return localHostOrDomainIs(host, 'www.fjell.no') ? 'DIRECT' : 'PROXY p:1';
}
