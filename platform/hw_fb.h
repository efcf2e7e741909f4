/* hw_fb.h -- framebuffer types (struct fb_var_screeninfo, FBIOGET_*,
 * FBIOPUT_*) and the console mode requests, for code outside platform/ and
 * sim/ that must not include kernel headers itself. */
#pragma once

#include <linux/fb.h>
#include <linux/kd.h>
