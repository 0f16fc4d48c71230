function FindProxyForURL(url, host) {
return dateRange('JAN', 'MAR', 'GMT') ? 'DIRECT' : 'PROXY p:1';
}
