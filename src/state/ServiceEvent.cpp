/*
 * Compiles the members of the service event's OneOf wrapper here.
 */
#include "state/ServiceEvent.h"

#include "state/OneOfDefinitions.h"

namespace lw {

template class OneOf<ServiceEventCases>;

}  // namespace lw
