function FindProxyForURL(url, host) {
return dateRange(2026, 'GMT') ? 'DIRECT' : 'PROXY p:1';
}
