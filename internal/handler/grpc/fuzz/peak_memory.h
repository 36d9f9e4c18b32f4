// Heap use of a fuzz target, for its memory-amplification check.
//
//   gateway::fuzz::ResetPeak();
//   ... work on the input ...
//   gateway::fuzz::CheckPeak(size, /*per_input_byte=*/1024, /*fixed=*/64 << 20,
//                            /*most=*/320 << 20);
//
// Linking peak_memory.cc into a binary replaces its global operator new and
// delete with counting ones: every C++ allocation is counted (strings,
// vectors, the JSON parser's buffers), allocations made with malloc by C
// libraries (libyaml's token and event buffers) are not. Counters are
// atomic; the figures mean something only while one thread works.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_FUZZ_PEAK_MEMORY_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_FUZZ_PEAK_MEMORY_H_

#include <cstddef>

namespace gateway::fuzz {

// Starts a measurement: the peak becomes what is live now.
void ResetPeak();

// The most bytes live at once since ResetPeak, beyond what was live then.
size_t PeakSinceReset();

// Aborts, saying by how much, when PeakSinceReset exceeds `per_input_byte`
// bytes for each of the input's `input_size` bytes plus `fixed`, or exceeds
// `most` whatever the input's size.
void CheckPeak(size_t input_size, size_t per_input_byte, size_t fixed, size_t most);

}  // namespace gateway::fuzz

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_FUZZ_PEAK_MEMORY_H_
