// A source that turns the peer check off: the certificate-option check must refuse it.
#include <curl/curl.h>

void Transfer(CURL* curl)
{
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
}
