// The "mapport" thread: keeps the listening port forwarded on the home
// router (PCP, falling back to NAT-PMP, over IPv4; PCP pinholes for every
// public IPv6 address), advertises each mapped external address as a local
// address, renews mappings before they expire and tries again every five
// minutes when nothing could be mapped.
#ifndef ZARNOCK_NODE_NET_MAPPORT_H
#define ZARNOCK_NODE_NET_MAPPORT_H

#include <util/threads/threadinterrupt.h>

#include <chrono>
#include <cstdint>
#include <functional>

/** Interrupts the mapping thread; cleared again by StopPortMapping. */
extern CThreadInterrupt g_mapport_interrupt;

/** The lifetime asked of the gateway, in seconds. */
inline constexpr uint32_t PORT_MAPPING_LIFETIME{2400};
/** The pause after a mapping loop that mapped nothing. */
inline constexpr std::chrono::minutes PORT_MAPPING_RETRY_PAUSE{5};

/** Starts the thread (true) or interrupts and joins it (false). Called from
 *  the start-up thread or the node interface, never concurrently. */
void SetPortMappingEnabled(bool enable);
/** Starts the thread unless it runs. */
void StartMapPortThread();
/** Triggers the interrupt when the thread runs. */
void InterruptPortMapping();
/** Joins a running thread and clears the interrupt. */
void StopPortMapping();

/** One mapping loop: maps, then renews while some mapping succeeded; true
 *  when some mapping succeeded. */
bool ProcessPCP();

/** The wait before renewing a mapping of `lifetime` seconds: from half to
 *  five eighths of it (whole seconds), with a random part in milliseconds;
 *  `random_ms` draws below its argument. */
std::chrono::milliseconds RenewalWait(uint32_t lifetime, const std::function<uint64_t(uint64_t)>& random_ms);

#endif // ZARNOCK_NODE_NET_MAPPORT_H
