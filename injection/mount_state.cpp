// The engine's one process-wide record.
#include "mount_state.h"

mount_state_record mount_state;
