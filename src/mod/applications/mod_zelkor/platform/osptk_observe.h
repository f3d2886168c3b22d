/*
 * What the module reads of the toolkit's providers for an operator, and the draining of a
 * service point: the toolkit's extensions (osptk_extensions.h), reached weakly, so that the
 * module still loads with a toolkit that lacks them; each is null then.
 */
#ifndef QORIX_PLATFORM_OSPTK_OBSERVE_H
#define QORIX_PLATFORM_OSPTK_OBSERVE_H

#include "osptk_extensions.h"

#pragma weak osptk_service_points
#pragma weak osptk_drain_service_point
#pragma weak osptk_spool_issuers
#pragma weak osptk_spool_orphans

#endif
