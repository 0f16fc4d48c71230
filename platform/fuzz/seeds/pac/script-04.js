function FindProxyForURL(url, host) {
return dnsDomainIs(host, '.fjell.no') ? 'DIRECT' : 'PROXY p:1';
}
