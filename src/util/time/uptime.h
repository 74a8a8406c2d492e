// The moment the process started, from which the node's uptime counts.
#ifndef ZARNOCK_UTIL_TIME_UPTIME_H
#define ZARNOCK_UTIL_TIME_UPTIME_H

#include <chrono>

//! The steady clock when the static data of the process was built; the
//! uptime is the steady clock now minus this.
extern const std::chrono::steady_clock::time_point ProcessStartTime;

#endif // ZARNOCK_UTIL_TIME_UPTIME_H
