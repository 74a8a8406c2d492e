/*
 * Captures the steady clock once, while static objects are being initialized.
 */
#include <util/time/uptime.h>

const std::chrono::steady_clock::time_point ProcessStartTime{std::chrono::steady_clock::now()};
