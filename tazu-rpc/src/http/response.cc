/*
 * Builds the two simplest answers from a default HttpResponse: a text body labelled with its
 * content type, and a status whose body is left untouched.
 */
#include "tazu_rpc/http/response.h"

namespace tazu_rpc::http {

HttpResponse HttpResponse::Text(uint16_t status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.headers.set("content-type", kPlainTextContentType);
  response.body.assign(text.begin(), text.end());
  return response;
}

HttpResponse HttpResponse::Empty(uint16_t status) {
  HttpResponse response;
  response.status = status;
  return response;
}

}  // namespace tazu_rpc::http
