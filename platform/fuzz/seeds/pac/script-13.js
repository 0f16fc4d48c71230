function FindProxyForURL(url, host) {
return weekdayRange('MON', 'FRI', 'GMT') ? 'DIRECT' : 'PROXY p:1';
}
