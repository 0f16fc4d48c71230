function FindProxyForURL(url, host) {
return weekdayRange('FRI', 'WED', 'GMT') ? 'DIRECT' : 'PROXY p:1';
}
