// The machine image as every front end of the engine works on it: the engine loaded into an
// image without it, and a recording's store under the image's lock.
#pragma once

#include "platform/machine/machine_image.h"
#include "resident/key_recorder.h"

namespace farlim {

// Loads the engine with the default definition area into an image that has none, and says so
// on standard error; an image with the engine is left as it is.
void ensure_engine(MachineImage& image);

// The recorder's store on `image`: under the control program's lock, held only for the moment
// of writing and waited for up to a second as a farlim1 waits for it, so that a short farlim1
// (a `farlim1 /d` from a script) delays a store instead of turning it away. A store that is
// made marks the image changed, for the front ends that watch its file.
KeyRecorder::StoreLock locked_store(MachineImage& image);

}  // namespace farlim
