// What both swap networks take: the faces as the helper package makes them, and latent rows of 512 values.
#pragma once

namespace tessaro::swap {

// Faces go in as the helper package makes them: no further shift or scale.
inline constexpr double input_mean = 0.0;
inline constexpr double input_std = 1.0;

// The values of one identity latent: the width of every latent row.
inline constexpr long latent_width = 512;

}  // namespace tessaro::swap
