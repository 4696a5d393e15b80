// Share links of the cloud album: the address check, and the QR code the page shows guests.
#pragma once

// The share QR codes go to the page as Base64 (encodeBase64, beside its decoder).
#include "base64.h"

#include <string>
#include <string_view>

namespace mirelo::desktop {

// Whether `text` is a share link of the workbench at `workbenchHost`: exactly
// "https://<host>/mirelo-client/cloud/s/<28 to 65 of A–Z a–z 0–9 _ ->/", nothing more.
bool isShareAddress(std::string_view text, std::string_view workbenchHost);

// The QR code of `text` (byte mode, error correction level M) as a PNG: 8 pixels a module, a
// white quiet zone of 4 modules. Throws ActionError "无法生成二维码".
std::string shareQRCodePNG(std::string_view text);

}  // namespace mirelo::desktop
