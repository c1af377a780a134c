// The image contract's properties that need the image run: its behaviour
// against the data sheet and the PEIM contract, proved for every machine by
// the prover and witnessed under emulation by the decisive machines at
// every entry stack (every machine of the exhaustive sweep as well where the
// proof does not decide); the same behaviour at other load addresses; and
// the stack bound.
#ifndef IMAGE_CHECK_BEHAVIOUR_H_
#define IMAGE_CHECK_BEHAVIOUR_H_

#include <vector>

#include "image_check/image_check.h"

namespace s3wake::image_check {

// kBehaviour, kOtherLoadAddresses, kPeimContract and kStackBound, in that
// order; each not run, saying why, when the image cannot be run at all.
std::vector<Property> RunImage(pe::PeFile file, const Options &options);

// kOtherLoadAddresses alone, as RunImage judges it: what shows that code not
// marked relocation-free runs the same wherever a loader puts it.
Property RunAtOtherLoadAddresses(pe::PeFile file, const Options &options);

}  // namespace s3wake::image_check

#endif  // IMAGE_CHECK_BEHAVIOUR_H_
