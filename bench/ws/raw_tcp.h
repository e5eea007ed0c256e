/* Mean round trip of a 200-byte TCP ping-pong on loopback, in microseconds. */
#pragma once
#ifdef __cplusplus
extern "C" {
#endif
double raw_tcp_roundtrip_us(int rounds);
#ifdef __cplusplus
}
#endif
