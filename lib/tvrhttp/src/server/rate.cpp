// How fast a connection's transfer goes, from the socket's own counts (a
// body: bytes received; a reply: bytes the client acknowledged), over
// windows of rateWindow: the body-rate rule, and the measure by which the
// slowest transfers give way at the limits.
#include "server/server_internal.h"

#include <algorithm>
#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

bool tcpInfo(srv_peerContext_t* ctx, tcp_info& info, size_t needed)
{
    socklen_t len = sizeof info;
    return getsockopt(peer_getFd(ctx->_peer), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && len >= needed;
}

// What the meter counts now: 0 where the socket does not say (not TCP).
uint64_t count(srv_peerContext_t* ctx)
{
    return ctx->_rate.reply ? srv_acked(ctx) : srv_received(ctx);
}

}  // namespace

uint64_t srv_received(srv_peerContext_t* ctx)
{
    tcp_info info{};
    if (!tcpInfo(ctx, info, offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received))
        return 0;
    return info.tcpi_bytes_received;
}

uint64_t srv_acked(srv_peerContext_t* ctx)
{
    tcp_info info{};
    if (!tcpInfo(ctx, info, offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked))
        return 0;
    return info.tcpi_bytes_acked;
}

unsigned srv_rateWindow(const http_server_t* srv)
{
    return srv->rateWindow ? srv->rateWindow : HTTP_SERVER_DEFAULT_RATE_WINDOW;
}

void srv_meterStart(srv_peerContext_t* ctx, uint64_t now, bool reply)
{
    ctx->_rate = srv_rateMeter_t{};
    ctx->_rate.reply = reply;
    uint64_t bytes = count(ctx);
    // Not metered where the socket does not count.
    if (bytes == 0)
        return;
    ctx->_rate.since = now;
    ctx->_rate.bytes = bytes;
}

void srv_meterStop(srv_peerContext_t* ctx)
{
    ctx->_rate = srv_rateMeter_t{};
}

bool srv_meterLook(srv_peerContext_t* ctx, uint64_t now)
{
    srv_rateMeter_t& m = ctx->_rate;
    if (!m.since || now < m.since || now - m.since < srv_rateWindow(ctx->srv))
        return false;
    uint64_t bytes = count(ctx);
    m.rate = bytes > m.bytes ? (bytes - m.bytes) * 1000 / (now - m.since) : 0;
    m.rated = 1;
    m.since = now;
    m.bytes = bytes;
    return true;
}

bool srv_bodyBelowRate(srv_peerContext_t* ctx, uint64_t now, uint64_t span)
{
    const srv_rateMeter_t& m = ctx->_rate;
    if (!m.since || now < m.since + span)
        return false;
    uint64_t rate = ctx->srv->bodyMinRate ? ctx->srv->bodyMinRate : HTTP_SERVER_DEFAULT_BODY_MIN_RATE;
    uint64_t received = srv_received(ctx);
    return received - std::min<uint64_t>(received, m.bytes) < rate * (now - m.since) / 1000;
}
