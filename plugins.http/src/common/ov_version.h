// Version and build level compiled into the module; the banner prints them.
#pragma once

#define ORV_PLUGIN_VERSION "1.0.0"
#define ORV_PLUGIN_BUILD_LEVEL "cf011226.01"
