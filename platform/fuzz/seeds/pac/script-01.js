function FindProxyForURL(url, host) {
return 'PROXY p.fjell.no:3128; SOCKS s.fjell.no:1080; DIRECT';
}
