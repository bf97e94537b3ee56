#include "image_info.h"

// In the initialised data, where the image tool finds it by its magic.
__attribute__((used, aligned(8))) Image_info image_info = {
  "<< Orvu Bootstrap Image Info >>", 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

extern "C" char _start_of_image[];

unsigned long boot_image_end()
{
  enum { Header_end_word = 0x2c };
  return *reinterpret_cast<uint32_t const *>(_start_of_image + Header_end_word);
}
