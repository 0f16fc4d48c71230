function FindProxyForURL(url, host) {
return timeRange(13, 14, 'GMT') ? 'DIRECT' : 'PROXY p:1';
}
