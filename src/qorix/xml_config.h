// Configuration documents: DIR/<name>, parsed with expat into qorix_xml elements. The root must
// be <configuration name="<name>">, and that root is the configuration element.
#ifndef QORIX_XML_CONFIG_H
#define QORIX_XML_CONFIG_H

#include <string>

#include "platform/qorix.h"

/* The folder qorix_xml_open_cfg reads from ("conf" until set). It is also published in the
 * environment as QORIX_CONF_DIR. Set it before calls start: the environment is not safe to
 * change while other threads read it. */
QORIX_API void qorix_xml_set_conf_dir(const char *dir) noexcept;
QORIX_API std::string qorix_xml_get_conf_dir();

/* Parses a whole document held in memory; on failure returns NULL and says why in *error
 * ("NAME:LINE: reason"). The root element is not checked. */
QORIX_API qorix_xml_t qorix_xml_parse_text(const char *text, qorix_size_t len, const char *name,
                                           std::string *error) noexcept;
/* Parses a file; on failure returns NULL and says why in *error ("PATH:LINE: reason"). */
QORIX_API qorix_xml_t qorix_xml_parse_file(const char *path, std::string *error) noexcept;

#endif
