function FindProxyForURL(url, host) {
return 'PROXY ' + myIpAddress() + ':' + dnsDomainLevels(host);
}
