// The httpd 2.4 headers the module uses, in one place.  They bring in
// <syslog.h>, whose LOG_WARNING and LOG_DEBUG macros would replace the
// plug-in's own log levels of the same names: the macros go, and httpd's
// APLOG_WARNING and APLOG_DEBUG (defined through them) are not used here.
#pragma once

// clang-format off
#include <httpd.h>
#include <apr_buckets.h>
#include <apr_strings.h>
#include <http_config.h>
#include <http_core.h>
#include <http_log.h>
#include <http_main.h>
#include <http_protocol.h>
#include <http_request.h>
#include <http_ssl.h>
#include <util_filter.h>
// clang-format on

#undef LOG_WARNING
#undef LOG_DEBUG
