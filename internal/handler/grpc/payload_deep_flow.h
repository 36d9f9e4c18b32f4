// Passing over flow collections nested too deep for the general payload
// reader: libyaml spends time proportional to the flow nesting depth on
// every token, so such collections are blanked out of a copy of the text
// before libyaml reads it again. Internal to payload decoding.
#ifndef GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_DEEP_FLOW_H_
#define GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_DEEP_FLOW_H_

#include <cstddef>
#include <string>

namespace gateway::buffer::payload_internal {

// Blanks out, in `text`, every flow collection that opens deeper than
// `depth` flow levels, from the one at `from` (which opens at level
// depth + 1; `from` may point at its anchor or tag) to the end of the
// outermost flow collection around it. Each becomes `""` followed by
// spaces, so that nothing else moves. Reads flow syntax as libyaml does as
// far as it decides where collections end: quoted scalars, comments, plain
// scalars, anchors, tags and aliases. Gives false when the outermost flow
// collection does not end, or a blanked part holds a double-quoted scalar
// with an escape the reader refuses: the payload then has a syntax error.
bool BlankDeepFlow(std::string& text, size_t from, size_t depth);

}  // namespace gateway::buffer::payload_internal

#endif  // GATEWAY_INTERNAL_HANDLER_GRPC_PAYLOAD_DEEP_FLOW_H_
