#include <node/p2p/tx_send_backlog.h>

TxSendBacklog MakeSendBacklog(int32_t rate, bool inbound)
{
    const double n{static_cast<double>(rate)};
    return TxSendBacklog{
        .m_count_floor = -5 * n,
        .m_queue = {},
        .m_size_bucket = TokenBucket{.m_rate = inbound ? 20000.0 : 50000.0, .m_capacity = 50000000.0,
                                     .m_tokens = 12000000.0},
        .m_count_bucket = TokenBucket{.m_rate = inbound ? n : 2.5 * n, .m_capacity = 30 * n, .m_tokens = 30 * n},
    };
}
