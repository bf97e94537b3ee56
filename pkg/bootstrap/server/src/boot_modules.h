// The modules of the boot image: their records after rebasing.
#pragma once

#include <stdint.h>

#include "image_info.h"

extern Mod_header *mod_header;
extern Mod_info *module_infos;
// One past the highest string of the header and the records.
extern uint64_t modinfo_max_payload_addr;

// Rebases the image-info record to image_start and makes every reference
// of the module header and records absolute. Idempotent.
void init_modules_infos(Image_info *info, unsigned long image_start);
void init_modules_infos();
