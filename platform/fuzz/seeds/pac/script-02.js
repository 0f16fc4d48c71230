function FindProxyForURL(url, host) {
return 'PROXY p; SOCKS5 [::1]:9050;';
}
