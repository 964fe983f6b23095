#include "resident/front_end_image.h"

#include <cstdio>

#include "engine/engine_block.h"
#include "platform/machine/placement.h"
#include "resident/engine_loader.h"

namespace farlim {

void ensure_engine(MachineImage& image) {
  if (find_engine(image)) return;
  load_engine(image, placement::kDefaultFreeWords);
  std::fprintf(stderr, "farlim: FARLIM loaded into the machine image %s\n", image.path().c_str());
}

KeyRecorder::StoreLock locked_store(MachineImage& image) {
  return [&image](const std::function<void()>& store) {
    if (!image.lock_waiting()) return false;
    store();
    image.unlock();
    image.mark_changed();
    return true;
  };
}

}  // namespace farlim
