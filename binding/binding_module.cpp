/* The module's registration with Node.js. The test add-on registers the
 * same exports under its own name, so this is the one file it leaves out. */
#include "binding_functions.h"

#include <node.h>

/* The version is the headers' own, so Node.js accepts the module. */
NODE_MODULE(binding, zidavo_init)
