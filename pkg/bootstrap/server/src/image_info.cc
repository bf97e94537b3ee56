#include "image_info.h"

// In the initialised data, where the image tool finds it by its magic.
__attribute__((used, aligned(8))) Image_info image_info = {
  "<< Orvu Bootstrap Image Info >>", 0, 0, 0, 0, 0, 0, 0, 0, 0,
};
