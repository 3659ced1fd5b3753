#ifndef KITOPTIONS_H
#define KITOPTIONS_H

#include "kitsimulator.h"
#include "optiontable.h"

// Every option of zorvan-kit, taking its value into `options`.
tools::OptionTable kitOptionTable(KitOptions &options);

#endif // KITOPTIONS_H
