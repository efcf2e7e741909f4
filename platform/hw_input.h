/* hw_input.h -- evdev kernel types for code outside platform/.
 *
 * input_event, input_absinfo, the EV_/KEY_/ABS_ codes and the EVIOC* requests.
 */
#pragma once

#include <linux/input.h>
