function FindProxyForURL(url, host) {
return isInNet(host, '172.16.0.0', '255.240.0.0') ? 'DIRECT' : 'PROXY p:1';
}
