// The release of the tree, as every program's --version prints it.
#ifndef ZELKOR_VERSION_H
#define ZELKOR_VERSION_H

#define ZELKOR_VERSION "0.1.0"

#endif
