// The image the library last read, for the units that look into it.
#ifndef ACCTSVC_IMAGE_STATE_H
#define ACCTSVC_IMAGE_STATE_H

#include <acctsvc/acctsvc.h>

// NULL when the last check left no usable image.
const acctsvc_model_t* acctsvc_image();

#endif
