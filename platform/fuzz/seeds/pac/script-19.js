function FindProxyForURL(url, host) {
return timeRange(22, 14, 'GMT') ? 'DIRECT' : 'PROXY p:1';
}
