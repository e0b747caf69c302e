// The one file allowed to name the authorities' bundle and folder, with a switch planted beside
// them: the check must pass the first two lines and name the third.
curl_easy_setopt(curl, CURLOPT_CAINFO, file);
curl_easy_setopt(curl, CURLOPT_CAPATH, folder);
curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
