/* tree.h -- the handset file tree that serve creates. */
#pragma once

#include "sim/device.h"

namespace sim {

/* Creates the folders of the tree (always) and its default files and
 * properties (only when fresh, i.e. the root was empty, or when missing). */
void make_tree(Server& server, bool fresh);

}  // namespace sim
