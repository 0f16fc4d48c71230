function FindProxyForURL(url, host) {
return weekdayRange('WED', 'GMT') ? 'DIRECT' : 'PROXY p:1';
}
