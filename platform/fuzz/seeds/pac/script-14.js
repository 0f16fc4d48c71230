function FindProxyForURL(url, host) {
return weekdayRange('SAT', 'SUN', 'GMT') ? 'DIRECT' : 'PROXY p:1';
}
