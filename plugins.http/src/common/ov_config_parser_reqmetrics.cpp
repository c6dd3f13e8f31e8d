// RequestMetrics, filters and filterValues elements.  This build keeps no
// request metrics: the elements are accepted with their attributes and
// leave the configuration without a request-metrics record.
#include "ov_config_parser_internal.h"

int handleReqMetricsStart(ConfigParser*, List*) { return 1; }

int handleReqMetricsEnd(ConfigParser*) { return 1; }

int handleRmFiltersStart(ConfigParser*, List*) { return 1; }

int handleRmFiltersEnd(ConfigParser*) { return 1; }

int handleRmFilterValueStart(ConfigParser*, List*) { return 1; }
