function FindProxyForURL(url, host) {
return dateRange(1, 'JAN', 2026, 6, 'JAN', 2026, 'GMT') ? 'DIRECT' : 'PROXY p:1';
}
