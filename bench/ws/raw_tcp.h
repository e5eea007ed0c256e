/* Mean round trip of a 200-byte TCP ping-pong on loopback, in microseconds,
 * and the rate of the same messages pipelined. */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
double raw_tcp_roundtrip_us(int rounds);
/* Messages a second with `window` 200-byte messages in flight. */
double raw_tcp_pipelined_msgs_per_s(long count, int window);
#ifdef __cplusplus
}
#endif
