package standard

// Adds the proxy_protocol listener wrapper to the standard module set.
import _ "github.com/caddyserver/caddy/v2/modules/caddyhttp/proxyprotocol"
