function FindProxyForURL(url, host) {
return timeRange(8, 30, 13, 30, 'GMT') ? 'DIRECT' : 'PROXY p:1';
}
