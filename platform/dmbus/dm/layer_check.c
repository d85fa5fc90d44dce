/* Linked with one part of the framework and the parts below it only. */
int main(void)
{
    return 0;
}
