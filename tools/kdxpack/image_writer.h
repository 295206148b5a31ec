// Encoding of update images from their description, and of bundles from finished images, with
// the core's header encoder, checksums and scrambler.
#pragma once

#include <cstdint>
#include <vector>

#include "common/version.h"
#include "kdxpack/image_text.h"

namespace kdx::tools {

using Bytes = std::vector<uint8_t>;

// A complete image (header and payload) for the description; a bundle holds its nested images.
Bytes EncodeImage(const DescribedImage& described);

// One update record: the 12-byte header and the payload of recordWidth bytes (the words, zeros
// after them), scrambled from its key byte and guarded by a CRC-16 of the scrambled bytes.
Bytes EncodeUpdateRecord(const DescribedRecord& record, uint8_t recordWidth, uint8_t keyByte);

// An image with the given kind word, versions and payload.
Bytes EncodeImageWithPayload(uint16_t kind, const DataVersion& first, const DataVersion& second, const Bytes& payload);

// A bundle of finished images; each entry carries its image's second version. Throws
// UsageError when an image has no valid header or there are more than 32767.
Bytes EncodeBundle(const std::vector<Bytes>& images, const DataVersion& first, const DataVersion& second);

}  // namespace kdx::tools
