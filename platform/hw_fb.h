/* hw_fb.h -- framebuffer and console kernel types for code outside platform/.
 *
 * The screen toolkit gets fb_var_screeninfo, fb_fix_screeninfo, the FBIO*
 * requests and the console KDSETMODE request from here, so that kernel headers
 * stay in platform/ and sim/.
 */
#pragma once

#include <linux/fb.h>
#include <linux/kd.h>
