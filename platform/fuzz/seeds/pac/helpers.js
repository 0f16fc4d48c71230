function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || localHostOrDomainIs(host, 'www.fjell.no')) return 'DIRECT';
  if (isInNet(dnsResolve(host), '10.0.0.0', '255.0.0.0') && isResolvable(host)) return 'PROXY ' + myIpAddress() + ':8080';
  if (shExpMatch(url, 'http://*.fjell.no/*') && weekdayRange('MON', 'FRI') && timeRange(8, 17) && dateRange('JAN', 'MAR'))
    return 'SOCKS s:1080';
  alert(convert_addr('10.0.0.1') + dnsDomainLevels(host));
  return 'PROXY p:1; DIRECT';
}
